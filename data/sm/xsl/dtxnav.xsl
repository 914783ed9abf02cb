<?xml version="1.0" encoding="UTF-8"?>
<!--
  The navigation header from "nav.xml". Parameters: lang, machine (host name), operator
  ('true' for user levels 3 and 4), userlevel, ktrlinks ('true' while the agent's own
  repository is on; absent otherwise), readwrite ('true' for a user with read and write rights
  on OPER_READ_WRITE, which the pages of the operator's and administrator's links demand).
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="lang"/>
  <xsl:param name="machine"/>
  <xsl:param name="operator"/>
  <xsl:param name="userlevel"/>
  <xsl:param name="ktrlinks"/>
  <xsl:param name="readwrite"/>

  <xsl:template match="/navigation">
    <xsl:variable name="host">
      <xsl:call-template name="plain"><xsl:with-param name="text" select="$machine"/></xsl:call-template>
    </xsl:variable>
    <xsl:variable name="level">
      <xsl:call-template name="plain"><xsl:with-param name="text" select="$userlevel"/></xsl:call-template>
    </xsl:variable>
    <html>
      <xsl:call-template name="head">
        <xsl:with-param name="title" select="@title"/>
      </xsl:call-template>
      <body class="nav">
        <div class="navtitle">
          <span class="product"><xsl:value-of select="@title"/></span>
          <span class="host"><xsl:value-of select="$host"/></span>
          <xsl:if test="string($level) != ''">
            <span class="level">User level <xsl:value-of select="$level"/></span>
          </xsl:if>
        </div>
        <div class="navlinks">
          <xsl:for-each select="link">
            <xsl:if test="(@access = 'all' or
                           ($readwrite = 'true' and ((@access = 'operator' and $operator = 'true') or
                                                     (@access = 'admin' and $level = '4')))) and
                          (not(@ktr = 'true') or $ktrlinks = 'true')">
              <a href="{@href}" target="{@target}"><xsl:value-of select="@label"/></a>
            </xsl:if>
          </xsl:for-each>
        </div>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
