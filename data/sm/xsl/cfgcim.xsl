<?xml version="1.0" encoding="UTF-8"?>
<!--
  The CIM-XML reply of EnumerateInstances. Input: the settings document (swmgrConfig with
  settings/value elements keyed by their "key" attribute). Parameter: messageId, the ID of the
  request's MESSAGE, arriving with its markup characters written as character references.
  Each setting becomes a PROPERTY named by its key whose VALUE holds the stored text, so a
  client can send the properties back unchanged in ModifyInstance.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="utf-8" indent="yes"/>

  <xsl:param name="messageId"/>

  <!-- The five character references of a parameter value back to their characters. -->
  <xsl:template name="plain">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '&amp;')">
        <xsl:value-of select="substring-before($text, '&amp;')"/>
        <xsl:variable name="rest" select="substring-after($text, '&amp;')"/>
        <xsl:choose>
          <xsl:when test="starts-with($rest, 'amp;')">
            <xsl:text>&amp;</xsl:text>
            <xsl:call-template name="plain">
              <xsl:with-param name="text" select="substring($rest, 5)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, 'lt;')">
            <xsl:text>&lt;</xsl:text>
            <xsl:call-template name="plain">
              <xsl:with-param name="text" select="substring($rest, 4)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, 'gt;')">
            <xsl:text>&gt;</xsl:text>
            <xsl:call-template name="plain">
              <xsl:with-param name="text" select="substring($rest, 4)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, 'quot;')">
            <xsl:text>"</xsl:text>
            <xsl:call-template name="plain">
              <xsl:with-param name="text" select="substring($rest, 6)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, '#39;')">
            <xsl:text>'</xsl:text>
            <xsl:call-template name="plain">
              <xsl:with-param name="text" select="substring($rest, 5)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:otherwise>
            <xsl:text>&amp;</xsl:text>
            <xsl:call-template name="plain">
              <xsl:with-param name="text" select="$rest"/>
            </xsl:call-template>
          </xsl:otherwise>
        </xsl:choose>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="$text"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:variable name="id">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$messageId"/></xsl:call-template>
  </xsl:variable>

  <xsl:template match="/">
    <CIM CIMVERSION="2.0" DTDVERSION="2.0">
      <MESSAGE ID="{$id}" PROTOCOLVERSION="1.0">
        <SIMPLERSP>
          <IMETHODRESPONSE NAME="EnumerateInstances">
            <IRETURNVALUE>
              <VALUE.NAMEDINSTANCE>
                <INSTANCENAME CLASSNAME="KTA_AgentSettings">
                  <KEYBINDING NAME="Name">
                    <KEYVALUE VALUETYPE="string">ktagent</KEYVALUE>
                  </KEYBINDING>
                </INSTANCENAME>
                <INSTANCE CLASSNAME="KTA_AgentSettings">
                  <xsl:for-each select="/swmgrConfig/settings/value[@key != '']">
                    <PROPERTY NAME="{@key}" TYPE="string">
                      <VALUE><xsl:value-of select="."/></VALUE>
                    </PROPERTY>
                  </xsl:for-each>
                </INSTANCE>
              </VALUE.NAMEDINSTANCE>
            </IRETURNVALUE>
          </IMETHODRESPONSE>
        </SIMPLERSP>
      </MESSAGE>
    </CIM>
  </xsl:template>
</xsl:stylesheet>
