<?xml version="1.0" encoding="UTF-8"?>
<!--
  Converts the event log of an earlier installation into the import document of the log
  migration (installed as sm/xsl/ktaconv.xsl below the install directory).

  The old log is a complete XML document whose "entry" elements (at any depth) carry "id" and
  "timestamp" attributes and the children userId, size, taskid, msgid, severity, data (character
  data with "&#x3C;", "&#x3E;" and "<br/>" for markup characters and line breaks) and
  xlates/xlate[@lang]; any other child is a custom element.

  The importer inserts xlate texts, custom attribute values and custom texts into the new log
  as they come out of the parsed import document, so this sheet writes them as XML text:
  markup of the old entry becomes escaped text here and is markup again in the new log.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8" indent="no"/>

  <xsl:template match="/">
    <import>
      <xsl:apply-templates select="//entry"/>
    </import>
  </xsl:template>

  <xsl:template match="entry">
    <entry id="{@id}" timestamp="{@timestamp}">
      <xsl:if test="taskid">
        <taskid><xsl:value-of select="taskid[1]"/></taskid>
      </xsl:if>
      <msgid><xsl:value-of select="msgid[1]"/></msgid>
      <severity><xsl:value-of select="severity[1]"/></severity>
      <xsl:if test="data">
        <data>
          <xsl:call-template name="plain-data">
            <xsl:with-param name="s" select="string(data[1])"/>
          </xsl:call-template>
        </data>
      </xsl:if>
      <xlates>
        <xsl:choose>
          <xsl:when test="xlates/xlate">
            <xsl:for-each select="xlates/xlate">
              <xlate lang="{@lang}"><xsl:apply-templates select="node()" mode="markup"/></xlate>
            </xsl:for-each>
          </xsl:when>
          <xsl:otherwise><xlate lang="en"/></xsl:otherwise>
        </xsl:choose>
      </xlates>
      <xsl:variable name="custom" select="*[not(self::userId or self::size or self::taskid or
          self::msgid or self::severity or self::data or self::xlates)]"/>
      <xsl:if test="$custom">
        <custom_tags>
          <xsl:for-each select="$custom">
            <custom_tag name="{name()}">
              <xsl:for-each select="@*">
                <custom_tag_attribute name="{name()}">
                  <xsl:call-template name="escape">
                    <xsl:with-param name="s" select="string(.)"/>
                  </xsl:call-template>
                </custom_tag_attribute>
              </xsl:for-each>
              <xsl:if test="node()">
                <custom_tag_text><xsl:apply-templates select="node()" mode="markup"/></custom_tag_text>
              </xsl:if>
            </custom_tag>
          </xsl:for-each>
        </custom_tags>
      </xsl:if>
    </entry>
  </xsl:template>

  <!-- Content of an old entry written out as XML text. -->
  <xsl:template match="text()" mode="markup">
    <xsl:call-template name="escape">
      <xsl:with-param name="s" select="string(.)"/>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="*" mode="markup">
    <xsl:text>&lt;</xsl:text>
    <xsl:value-of select="name()"/>
    <xsl:for-each select="@*">
      <xsl:text> </xsl:text>
      <xsl:value-of select="name()"/>
      <xsl:text>="</xsl:text>
      <xsl:call-template name="escape">
        <xsl:with-param name="s" select="string(.)"/>
      </xsl:call-template>
      <xsl:text>"</xsl:text>
    </xsl:for-each>
    <xsl:choose>
      <xsl:when test="node()">
        <xsl:text>&gt;</xsl:text>
        <xsl:apply-templates select="node()" mode="markup"/>
        <xsl:text>&lt;/</xsl:text>
        <xsl:value-of select="name()"/>
        <xsl:text>&gt;</xsl:text>
      </xsl:when>
      <xsl:otherwise><xsl:text>/&gt;</xsl:text></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="comment()|processing-instruction()" mode="markup"/>

  <!-- Old data text back to plain text: the log escapes it again when it is written. -->
  <xsl:template name="plain-data">
    <xsl:param name="s"/>
    <xsl:variable name="lines">
      <xsl:call-template name="replace">
        <xsl:with-param name="s" select="$s"/>
        <xsl:with-param name="from" select="'&lt;br/&gt;'"/>
        <xsl:with-param name="to" select="'&#10;'"/>
      </xsl:call-template>
    </xsl:variable>
    <xsl:variable name="lt">
      <xsl:call-template name="replace">
        <xsl:with-param name="s" select="string($lines)"/>
        <xsl:with-param name="from" select="'&amp;#x3C;'"/>
        <xsl:with-param name="to" select="'&lt;'"/>
      </xsl:call-template>
    </xsl:variable>
    <xsl:call-template name="replace">
      <xsl:with-param name="s" select="string($lt)"/>
      <xsl:with-param name="from" select="'&amp;#x3E;'"/>
      <xsl:with-param name="to" select="'&gt;'"/>
    </xsl:call-template>
  </xsl:template>

  <!-- Text as XML character data: & < > and " as references. -->
  <xsl:template name="escape">
    <xsl:param name="s"/>
    <xsl:variable name="amp">
      <xsl:call-template name="replace">
        <xsl:with-param name="s" select="$s"/>
        <xsl:with-param name="from" select="'&amp;'"/>
        <xsl:with-param name="to" select="'&amp;amp;'"/>
      </xsl:call-template>
    </xsl:variable>
    <xsl:variable name="lt">
      <xsl:call-template name="replace">
        <xsl:with-param name="s" select="string($amp)"/>
        <xsl:with-param name="from" select="'&lt;'"/>
        <xsl:with-param name="to" select="'&amp;lt;'"/>
      </xsl:call-template>
    </xsl:variable>
    <xsl:variable name="gt">
      <xsl:call-template name="replace">
        <xsl:with-param name="s" select="string($lt)"/>
        <xsl:with-param name="from" select="'&gt;'"/>
        <xsl:with-param name="to" select="'&amp;gt;'"/>
      </xsl:call-template>
    </xsl:variable>
    <xsl:call-template name="replace">
      <xsl:with-param name="s" select="string($gt)"/>
      <xsl:with-param name="from" select="'&quot;'"/>
      <xsl:with-param name="to" select="'&amp;quot;'"/>
    </xsl:call-template>
  </xsl:template>

  <xsl:template name="replace">
    <xsl:param name="s"/>
    <xsl:param name="from"/>
    <xsl:param name="to"/>
    <xsl:choose>
      <xsl:when test="contains($s, $from)">
        <xsl:value-of select="substring-before($s, $from)"/>
        <xsl:value-of select="$to"/>
        <xsl:call-template name="replace">
          <xsl:with-param name="s" select="substring-after($s, $from)"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="to" select="$to"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$s"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
